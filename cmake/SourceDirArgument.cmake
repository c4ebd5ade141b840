# The SOURCE_DIR argument of the source checks (CheckLayers.cmake,
# CheckStructure.cmake). A relative folder is taken from where cmake runs, as
# their usage lines show it; a missing one fails rather than finding nothing
# wrong in nothing.
cmake_policy(VERSION 3.25)
if(SOURCE_DIR)
  get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)
endif()
if(NOT SOURCE_DIR OR NOT IS_DIRECTORY "${SOURCE_DIR}")
  message(FATAL_ERROR "SOURCE_DIR must name the source folder (it is \"${SOURCE_DIR}\")")
endif()
