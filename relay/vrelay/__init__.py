"""Local stand-in for Velmora's relay server."""
