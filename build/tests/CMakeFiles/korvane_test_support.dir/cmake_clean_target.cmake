file(REMOVE_RECURSE
  "libkorvane_test_support.a"
)
