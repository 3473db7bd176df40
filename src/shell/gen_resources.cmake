# Run at build time: lists every file of the web UI build (or the placeholder page) and the icons
# in a GResource description, then compiles it to C. Listing at build time keeps the resource in
# step with whatever the web UI build wrote.
#   cmake -DDIST=<dir> -DICONS=<dir> -DXML=<file> -DOUT=<file.c> -DCOMPILER=<glib-compile-resources> -P
file(GLOB_RECURSE files RELATIVE ${DIST} ${DIST}/*)
list(SORT files)
set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"/talvenor/webui\">\n")
foreach(f ${files})
  string(REPLACE "&" "&amp;" f_xml "${f}")
  string(APPEND xml "    <file alias=\"${f_xml}\">${DIST}/${f_xml}</file>\n")
endforeach()
string(APPEND xml "  </gresource>\n  <gresource prefix=\"/talvenor/icons\">\n")
foreach(icon 32x32.png 128x128.png)
  string(APPEND xml "    <file alias=\"${icon}\">${ICONS}/${icon}</file>\n")
endforeach()
string(APPEND xml "  </gresource>\n</gresources>\n")
file(WRITE ${XML} "${xml}")
execute_process(COMMAND ${COMPILER} --generate-source --manual-register --c-name talvenor_webui
                        --target=${OUT} ${XML}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "glib-compile-resources failed")
endif()
