# Sources of the packfile layer.
list(APPEND VORC_SOURCES)
