file(REMOVE_RECURSE
  "libmorvel.a"
)
