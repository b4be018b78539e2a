# The built-in public roots of the HTTP client: Debian's ca-certificates bundle, turned into a
# generated source at build time so that the executable carries them.
set(ZARV_ROOTS_BUNDLE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH "PEM bundle of the built-in roots")
set(ZARV_ROOTS_CPP ${CMAKE_BINARY_DIR}/generated/http1_roots.cpp)
add_custom_command(
  OUTPUT ${ZARV_ROOTS_CPP}
  COMMAND ${CMAKE_COMMAND} -DIN=${ZARV_ROOTS_BUNDLE} -DOUT=${ZARV_ROOTS_CPP}
          -P ${CMAKE_SOURCE_DIR}/src/http1/roots_gen.cmake
  DEPENDS ${ZARV_ROOTS_BUNDLE} ${CMAKE_SOURCE_DIR}/src/http1/roots_gen.cmake
  COMMENT "Generating the built-in root certificates"
  VERBATIM)
target_sources(zarv_http1 PRIVATE ${ZARV_ROOTS_CPP})
