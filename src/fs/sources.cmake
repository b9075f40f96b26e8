# Sources of the fs layer.
list(APPEND VORC_SOURCES)
