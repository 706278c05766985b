# flitz_subsystem(NAME DEPS...) makes the static library flitz_<NAME> from
# every .cpp in the calling folder. Sources are globbed so that adding a
# file to a subsystem needs no edit here.
function(flitz_subsystem name)
  file(GLOB _srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(NOT _srcs)
    set(_srcs "${PROJECT_SOURCE_DIR}/cmake/empty.cpp")
  endif()
  add_library(flitz_${name} STATIC ${_srcs})
  target_include_directories(flitz_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(flitz_${name} PUBLIC ${ARGN} Boost::headers ${FLITZ_BOOST_URL_LIB} Threads::Threads)
endfunction()
