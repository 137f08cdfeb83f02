# Empty compiler generated dependencies file for korvane_static.
# This may be replaced when dependencies are built.
