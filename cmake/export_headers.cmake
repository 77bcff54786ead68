# Include boundaries: a library's headers are visible only to it and to what links it.
#
# Sources include headers by their path under src/ ("engine/rake_weights.h"), so src/ itself is
# on no include path. Each library gets a folder of its own in the build tree,
# include/<folder>/, holding one symbolic link, <folder> → src/<folder>/, and that folder is its
# include directory: a file sees its own library's headers and those of the libraries its
# library links (with them, common's), and an include of any other folder fails to compile.

set(TARVO_INCLUDE_ROOT ${CMAKE_CURRENT_BINARY_DIR}/include)

# tarvo_export_headers(<target> <PUBLIC|PRIVATE|INTERFACE> <folder>): <target> exports (or, with
# PRIVATE, only reads) the headers of src/<folder>/.
function(tarvo_export_headers target scope folder)
  set(parent ${TARVO_INCLUDE_ROOT}/${folder})
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/src/${folder} ${parent}/${folder} SYMBOLIC)
  target_include_directories(${target} ${scope} ${parent})
endfunction()
