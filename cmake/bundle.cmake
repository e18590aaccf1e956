# The key that signs every bundle: the configured one, or a development key made once in the build
# folder (never committed) beside its public half.
if(NOT TARGET kestralon_signing_key)
  if(KESTRALON_SIGNING_KEY)
    set(KESTRALON_SIGNING_KEY_FILE ${KESTRALON_SIGNING_KEY} CACHE INTERNAL "")
    set(make_key OFF)
  else()
    set(KESTRALON_SIGNING_KEY_FILE ${CMAKE_BINARY_DIR}/signing/development-key.pem CACHE INTERNAL "")
    set(make_key ON)
  endif()
  # Run on every build: the key's public half is compiled into every agent executable, and the
  # source is rewritten only when the key changed.
  set(trust_source ${CMAKE_BINARY_DIR}/generated/built_in_requirement.cpp)
  add_custom_target(kestralon_signing_key
    COMMAND ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:kestralon-codesign> -DKEY=${KESTRALON_SIGNING_KEY_FILE}
            -DMAKE=${make_key} -DOUTPUT=${trust_source}
            -P ${CMAKE_SOURCE_DIR}/cmake/signing_key.cmake
    BYPRODUCTS ${trust_source}
    VERBATIM)
  add_dependencies(kestralon_signing_key kestralon-codesign)
  add_library(kestralon_trust STATIC ${trust_source})
  kestralon_layer(kestralon_trust SEES base platform)
  add_dependencies(kestralon_trust kestralon_signing_key)
  # The update's installation checks a new bundle against the key.
  target_link_libraries(kestralon_darwin PUBLIC kestralon_trust)
endif()

# kestralon_bundle(TARGET VERSION OUTPUT_DIR [UPDATE_FIRST_MS ms] [UPDATE_EVERY_MS ms]
#                  [REPORT_PERIOD_MS ms])
# Builds the agent executable of the given version as OUTPUT_DIR/Kestralon.app, signed by the
# target TARGET_signature. The updater's waits (120 s before the first check, 24 h between checks)
# and the report period (300 s) can be shortened for test and benchmark bundles only.
function(kestralon_bundle target version output_dir)
  cmake_parse_arguments(ARG "" "UPDATE_FIRST_MS;UPDATE_EVERY_MS;REPORT_PERIOD_MS" "" ${ARGN})
  set(app ${output_dir}/Kestralon.app)
  add_executable(${target} ${CMAKE_SOURCE_DIR}/agent/main/main.cpp
    ${CMAKE_SOURCE_DIR}/agent/base/version.cpp ${CMAKE_SOURCE_DIR}/agent/update/periods.cpp
    ${CMAKE_SOURCE_DIR}/agent/main/beacon_period.cpp)
  target_compile_definitions(${target} PRIVATE KESTRALON_VERSION="${version}")
  if(DEFINED ARG_REPORT_PERIOD_MS)
    target_compile_definitions(${target} PRIVATE KESTRALON_REPORT_PERIOD_MS=${ARG_REPORT_PERIOD_MS})
  endif()
  if(DEFINED ARG_UPDATE_FIRST_MS)
    target_compile_definitions(${target} PRIVATE KESTRALON_UPDATE_FIRST_MS=${ARG_UPDATE_FIRST_MS})
  endif()
  if(DEFINED ARG_UPDATE_EVERY_MS)
    target_compile_definitions(${target} PRIVATE KESTRALON_UPDATE_EVERY_MS=${ARG_UPDATE_EVERY_MS})
  endif()
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE kestralon_agent)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME Kestralon
    RUNTIME_OUTPUT_DIRECTORY ${app}/Contents/MacOS
    # The libraries the bundle carries, found wherever the bundle lies; nothing of the build
    # machine's own folders.
    BUILD_RPATH "$ORIGIN/../Frameworks"
    BUILD_RPATH_USE_ORIGIN ON)
  target_link_options(${target} PRIVATE -Wl,--enable-new-dtags)
  set(KESTRALON_BUNDLE_VERSION ${version})
  configure_file(${CMAKE_SOURCE_DIR}/bundle/Info.plist.in ${app}/Contents/Info.plist @ONLY)
  get_property(files GLOBAL PROPERTY KESTRALON_CARRIED_FILES)
  get_property(names GLOBAL PROPERTY KESTRALON_CARRIED_NAMES)
  set(carry)
  foreach(file name IN ZIP_LISTS files names)
    list(APPEND carry COMMAND ${CMAKE_COMMAND} -E copy_if_different ${file}
         ${app}/Contents/Frameworks/${name})
  endforeach()
  # Always refreshed, so a changed stand-in reaches the bundle without relinking the agent.
  add_custom_target(${target}_resources ALL
    COMMAND ${CMAKE_COMMAND} -E make_directory ${app}/Contents/Resources/bin
    COMMAND ${CMAKE_COMMAND} -DSOURCE=${KESTRALON_STANDINS_DIR} -DDEST=${app}/Contents/Resources/bin
            -P ${CMAKE_SOURCE_DIR}/cmake/copy_dir.cmake
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_SOURCE_DIR}/bundle/icon.png
            ${app}/Contents/Resources/icon.png
    COMMAND ${CMAKE_COMMAND} -E make_directory ${app}/Contents/Frameworks
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:kestralon_gtk>
            $<TARGET_FILE:kestralon_statusnotifier> $<TARGET_FILE:kestralon_keyring>
            $<TARGET_FILE:kestralon_geoclue> ${app}/Contents/Frameworks/
    ${carry}
    DEPENDS kestralon_standins kestralon_gtk kestralon_statusnotifier kestralon_keyring
            kestralon_geoclue
    VERBATIM)
  add_dependencies(${target} ${target}_resources)
  # Signed on every build, after the executable and the resources, so the signature always
  # covers what the bundle holds.
  add_custom_target(${target}_signature ALL
    COMMAND kestralon-codesign sign ${app} --key ${KESTRALON_SIGNING_KEY_FILE}
    COMMENT "Signing ${app}"
    VERBATIM)
  add_dependencies(${target}_signature ${target} kestralon_signing_key)
endfunction()
