state s:
  fields 5
  field a 1
