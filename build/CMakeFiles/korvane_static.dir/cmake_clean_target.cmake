file(REMOVE_RECURSE
  "libkorvane.a"
)
