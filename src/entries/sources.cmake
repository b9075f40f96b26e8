# Sources of the entries layer.
list(APPEND VORC_SOURCES)
