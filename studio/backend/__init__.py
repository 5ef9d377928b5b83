"""Stand-in studio backend package, run by the Brevix Studio launcher through uvicorn."""
