# kestralon_bundle(TARGET VERSION OUTPUT_DIR)
# Builds the agent executable of the given version as OUTPUT_DIR/Kestralon.app.
function(kestralon_bundle target version output_dir)
  set(app ${output_dir}/Kestralon.app)
  add_executable(${target} ${CMAKE_SOURCE_DIR}/agent/main/main.cpp ${CMAKE_SOURCE_DIR}/agent/main/version.cpp)
  target_compile_definitions(${target} PRIVATE KESTRALON_VERSION="${version}")
  target_link_libraries(${target} PRIVATE kestralon_agent)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME Kestralon
    RUNTIME_OUTPUT_DIRECTORY ${app}/Contents/MacOS)
  set(KESTRALON_BUNDLE_VERSION ${version})
  configure_file(${CMAKE_SOURCE_DIR}/bundle/Info.plist.in ${app}/Contents/Info.plist @ONLY)
  # Always refreshed, so a changed stand-in reaches the bundle without relinking the agent.
  add_custom_target(${target}_resources ALL
    COMMAND ${CMAKE_COMMAND} -E make_directory ${app}/Contents/Resources/bin
    COMMAND ${CMAKE_COMMAND} -DSOURCE=${KESTRALON_STANDINS_DIR} -DDEST=${app}/Contents/Resources/bin
            -P ${CMAKE_SOURCE_DIR}/cmake/copy_dir.cmake
    DEPENDS kestralon_standins
    VERBATIM)
  add_dependencies(${target} ${target}_resources)
endfunction()
