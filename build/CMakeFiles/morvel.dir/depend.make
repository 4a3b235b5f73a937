# Empty dependencies file for morvel.
# This may be replaced when dependencies are built.
