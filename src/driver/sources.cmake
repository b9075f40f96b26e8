# Sources of the driver layer.
list(APPEND VORC_SOURCES)
