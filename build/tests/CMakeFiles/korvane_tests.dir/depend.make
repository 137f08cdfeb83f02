# Empty dependencies file for korvane_tests.
# This may be replaced when dependencies are built.
