# Empty dependencies file for korvane_test_support.
# This may be replaced when dependencies are built.
