retrieve f:
  query [a, [b, "c,d"]]
  budget 2.9
  status OBSERVED
span s:
  start -0
  end 12
