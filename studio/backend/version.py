# The launcher compares this line with an installed update's to decide which build runs.
STUDIO_VERSION = "2.0.0"
