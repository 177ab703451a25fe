# cmake -DXORRISO=... -DTREE=<folder> -DIMAGE=<image.iso> -DREPORT=<list.txt> -P xorriso_tree.cmake
# Writes a disc image of a folder with xorriso, Rock Ridge and Joliet included as common mastering
# tools write them, and xorriso's own list of where each file's data went: the tests hold the disc
# reader's index against that list.
file(REMOVE "${IMAGE}" "${REPORT}")
execute_process(
  COMMAND "${XORRISO}" -no_rc -report_about WARNING -outdev "${IMAGE}" -joliet on -volid KESTREL_TREE
          -map "${TREE}" / -commit
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "xorriso could not write ${IMAGE} (status ${status})")
endif()
execute_process(
  COMMAND "${XORRISO}" -no_rc -report_about WARNING -indev "${IMAGE}" -find / -exec report_lba
  OUTPUT_FILE "${REPORT}.tmp"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "xorriso could not list ${IMAGE} (status ${status})")
endif()
file(RENAME "${REPORT}.tmp" "${REPORT}")
