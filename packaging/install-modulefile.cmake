# Run by cmake --install: writes the modulefile for the prefix installed into
# and installs it, DESTDIR and the manifest as for any other file.
# Set by the caller: modulefile_template (its version, bindir and mandir
# filled in, @prefix@ left), modulefile_dir (relative to the prefix),
# modulefile_name, modulefile_stage (a folder of the build tree).

# A relative --prefix is relative to where cmake --install runs, as
# file(INSTALL) takes it; the modulefile needs it whole.
get_filename_component(prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
# The modulefile quotes it in Tcl's braces, one line.
if(prefix MATCHES "[{}\\\n]")
  message(FATAL_ERROR "the modulefile cannot name a prefix with braces, backslashes or "
                      "new lines: ${prefix}")
endif()
# Staged under a name of its destination: installs into two prefixes at once
# do not share it.
string(SHA1 stage "$ENV{DESTDIR}${prefix}")
set(stage "${modulefile_stage}/${stage}")
configure_file("${modulefile_template}" "${stage}/${modulefile_name}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${modulefile_dir}" TYPE FILE
     FILES "${stage}/${modulefile_name}")
file(REMOVE_RECURSE "${stage}")
