# Copies the data files the package reads at run time from the checkout
# (SOURCE) into the folder beside the built module (DEST), keeping their
# places relative to the checkout: benchmarks/, docs/ and the web UI's webui/
# whole (where they exist) and the lossless demo input of tools/. Unchanged files are not
# rewritten.
foreach(folder benchmarks docs webui)
  if(EXISTS "${SOURCE}/${folder}")
    file(COPY "${SOURCE}/${folder}" DESTINATION "${DEST}")
  endif()
endforeach()
if(EXISTS "${SOURCE}/tools/lossless_demo_input.txt")
  file(COPY "${SOURCE}/tools/lossless_demo_input.txt" DESTINATION "${DEST}/tools")
endif()
