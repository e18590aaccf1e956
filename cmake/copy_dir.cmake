# Copies every file of SOURCE into DEST, keeping modes.
file(GLOB entries "${SOURCE}/*")
foreach(entry ${entries})
  file(COPY ${entry} DESTINATION ${DEST} USE_SOURCE_PERMISSIONS)
endforeach()
