# Empty compiler generated dependencies file for morvel32.
# This may be replaced when dependencies are built.
