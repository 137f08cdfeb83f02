# Empty dependencies file for korvane_objects.
# This may be replaced when dependencies are built.
