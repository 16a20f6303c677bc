# The page of the web front is plain HTML, CSS and JavaScript under web/, compiled into the
# program so that it is served the same from any build folder.
file(GLOB WEB_FRONT_ASSETS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/WebFront/web/*)
set(WEB_FRONT_ASSETS_CPP ${CMAKE_CURRENT_BINARY_DIR}/WebFrontAssets.cpp)
add_custom_command(OUTPUT ${WEB_FRONT_ASSETS_CPP}
  COMMAND ${CMAKE_COMMAND} -DDIR=${CMAKE_CURRENT_SOURCE_DIR}/WebFront/web -DOUT=${WEB_FRONT_ASSETS_CPP}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/WebFront/EmbedAssets.cmake
  DEPENDS ${WEB_FRONT_ASSETS} ${CMAKE_CURRENT_SOURCE_DIR}/WebFront/EmbedAssets.cmake
  VERBATIM)
target_sources(Platform PRIVATE ${WEB_FRONT_ASSETS_CPP})
