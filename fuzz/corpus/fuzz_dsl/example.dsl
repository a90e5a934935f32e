entity service "Billing Gateway" as ent:gw
claim clm:role:
  subject ent:gw
  predicate runs_in
  object "west region"
  confidence 0.9
  evidence [span:1, span:2]
state sta:gw:
  target ent:gw
  field level 3
pack pack:gw:
  include clm:role
  mode exact
