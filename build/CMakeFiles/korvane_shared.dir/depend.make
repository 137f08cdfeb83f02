# Empty dependencies file for korvane_shared.
# This may be replaced when dependencies are built.
