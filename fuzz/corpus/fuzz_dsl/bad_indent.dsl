claim c:
	bad
