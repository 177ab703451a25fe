# kestrel_disc_image(<target> ELF <program> OUTPUT <image.iso> [NAME <disc name>]
#                    [FILES <file> <disc name> ...] [DEPENDS <targets or files>...])
#
# Packages a guest program as a console disc image at build time: the program under <disc name> in
# the root folder, and a SYSTEM.CNF whose BOOT2 line names it, so the runner boots the image as it
# would a game disc. FILES adds further files to the root folder, each followed by its disc name.
# The image is written with xorriso, without Rock Ridge or Joliet names (the console reads the plain
# ISO 9660 names). <disc name> defaults to the program's file name in upper case; every disc name
# must be an ISO 9660 level-1 file name such as SLUS_123.45 or DEMO.ELF. <target> is a custom
# target, built by default; DEPENDS names what makes the program and the files (their targets, when
# they are built here).
find_program(KESTREL_XORRISO xorriso)

# Fails unless `name` is an ISO 9660 level-1 file name. xorriso would quietly change any other name
# (a name without a dot gets one), and the BOOT2 line or a program's path would then name a missing
# file.
function(_kestrel_disc_name target name)
  set(level1 FALSE)
  if(name MATCHES "^([A-Z0-9_]+)\\.([A-Z0-9_]*)$")
    string(LENGTH "${CMAKE_MATCH_1}" base)
    string(LENGTH "${CMAKE_MATCH_2}" extension)
    if(base LESS_EQUAL 8 AND extension LESS_EQUAL 3)
      set(level1 TRUE)
    endif()
  endif()
  if(NOT level1)
    message(FATAL_ERROR "kestrel_disc_image(${target}): '${name}' is not an ISO 9660 level-1 file name "
                        "(up to 8 letters, digits or _, a dot, and up to 3 more)")
  endif()
endfunction()

function(kestrel_disc_image target)
  cmake_parse_arguments(D "" "ELF;NAME;OUTPUT" "FILES;DEPENDS" ${ARGN})
  if(NOT D_ELF OR NOT D_OUTPUT)
    message(FATAL_ERROR "kestrel_disc_image(${target}): ELF and OUTPUT are needed")
  endif()
  if(NOT KESTREL_XORRISO)
    message(FATAL_ERROR "kestrel_disc_image(${target}): xorriso writes the disc images and is not installed; "
                        "scripts/setup installs it")
  endif()
  if(NOT D_NAME)
    if(D_ELF MATCHES "\\$<")
      message(FATAL_ERROR "kestrel_disc_image(${target}): give NAME when ELF is a generator expression")
    endif()
    get_filename_component(D_NAME "${D_ELF}" NAME)
  endif()
  string(TOUPPER "${D_NAME}" D_NAME)
  _kestrel_disc_name(${target} "${D_NAME}")
  list(LENGTH D_FILES count)
  math(EXPR odd "${count} % 2")
  if(odd)
    message(FATAL_ERROR "kestrel_disc_image(${target}): FILES takes pairs of a file and its disc name")
  endif()
  set(maps "")
  set(files "")
  while(D_FILES)
    list(POP_FRONT D_FILES file name)
    _kestrel_disc_name(${target} "${name}")
    list(APPEND maps -map "${file}" "/${name}")
    list(APPEND files "${file}")
  endwhile()

  set(cnf "${CMAKE_CURRENT_BINARY_DIR}/${target}/SYSTEM.CNF")
  # Console discs end their SYSTEM.CNF lines with CR LF.
  file(CONFIGURE OUTPUT "${cnf}" CONTENT "BOOT2 = cdrom0:\\${D_NAME};1\n" NEWLINE_STYLE CRLF)
  add_custom_command(
    OUTPUT "${D_OUTPUT}"
    COMMAND ${CMAKE_COMMAND} -E rm -f "${D_OUTPUT}"
    COMMAND ${KESTREL_XORRISO} -no_rc -report_about WARNING -outdev "${D_OUTPUT}" -rockridge off -joliet off
            -map "${D_ELF}" "/${D_NAME}" -map "${cnf}" /SYSTEM.CNF ${maps} -commit
    DEPENDS "${D_ELF}" "${cnf}" ${files} ${D_DEPENDS}
    COMMENT "Writing the disc image ${D_OUTPUT}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS "${D_OUTPUT}")
endfunction()
