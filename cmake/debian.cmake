# Debian packages, one per install component, made by cpack -G DEB (the deb
# preset): pibench, pibench-mpi, and pibench-scaling-report, which is Python
# and the same on every architecture.
if(NOT PIBENCH_MPI)
  message(FATAL_ERROR "PIBENCH_DEB needs pibench-mpi: Debian's libopenmpi-dev and openmpi-bin "
                      "bring Open MPI")
endif()

set(deb_maintainer "The pibench developers <maintainers@users.noreply.c-seed-bf625507.example>")
set(deb_packages pibench pibench-mpi pibench-scaling-report)
set(deb_components pibench mpi report)

# Each package's copyright file and changelog, which Debian wants compressed
# without a name or time stamp.
set(changelog ${CMAKE_BINARY_DIR}/packaging/changelog)
add_custom_command(OUTPUT ${changelog}.gz
                   COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/packaging/changelog
                           ${changelog}
                   COMMAND ${GZIP_EXECUTABLE} -9nf ${changelog}
                   DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog VERBATIM)
foreach(package component IN ZIP_LISTS deb_packages deb_components)
  install(FILES packaging/copyright ${changelog}.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()
get_property(deb_files GLOBAL PROPERTY pibench_deb_files)
add_custom_target(deb_files ALL DEPENDS ${deb_files} ${changelog}.gz)

# The report's modules are compiled when installed and their compiled forms
# removed before the files are.
set(report_dir ${CMAKE_INSTALL_FULL_DATADIR}/pibench)
foreach(script postinst prerm)
  configure_file(packaging/scaling-report.${script}.in
                 ${CMAKE_BINARY_DIR}/packaging/report/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
endforeach()

set(CPACK_PACKAGE_NAME pibench)
set(CPACK_PACKAGE_VENDOR "The pibench developers")
set(CPACK_PACKAGE_CONTACT ${deb_maintainer})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${deb_maintainer})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${deb_components})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The dependencies on the C, C++, OpenMP and MPI libraries come from the
# binaries, through dpkg-shlibdeps (Debian's dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SOURCE pibench)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)
# The deb build preset builds what the packages hold; cpack must not build the
# tests too.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                                GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_PIBENCH_PACKAGE_NAME pibench)
set(CPACK_DEBIAN_PIBENCH_DESCRIPTION
    "pi by the midpoint rule on an OpenMP thread team, timed
pibench estimates pi by the midpoint rule for the integral of 4/(1+x^2)
over [0, 1] with a given number of steps, spreads the sum over an OpenMP
thread team of a given size, and reports the estimate and how long it took
by two clocks. Use it to see how a machine and its OpenMP runtime scale with
the number of threads, or to check a C++ toolchain with OpenMP.")

set(CPACK_DEBIAN_MPI_PACKAGE_NAME pibench-mpi)
# Open MPI's runtime comes from the binary; mpirun, and the daemon that even a
# lone rank started without it needs, from openmpi-bin.
set(CPACK_DEBIAN_MPI_PACKAGE_DEPENDS openmpi-bin)
set(CPACK_DEBIAN_MPI_PACKAGE_SUGGESTS "pibench, slurm-client")
set(CPACK_DEBIAN_MPI_DESCRIPTION
    "pi by the midpoint rule across MPI ranks, an OpenMP team in each, timed
pibench-mpi is pibench across machines: the same sum, the same arguments
and the same report, with Open MPI between the ranks and an OpenMP thread
team inside each. It is started by mpirun or by Slurm's srun; a Slurm batch
job script is among its examples.")

set(CPACK_DEBIAN_REPORT_PACKAGE_NAME pibench-scaling-report)
set(CPACK_DEBIAN_REPORT_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_REPORT_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_REPORT_PACKAGE_DEPENDS "python3, pibench (>= ${PROJECT_VERSION})")
# gnuplot draws the plots and compare weighs two result files with SciPy; the
# tables, CSV and JSON need neither.
set(CPACK_DEBIAN_REPORT_PACKAGE_RECOMMENDS "gnuplot-nox | gnuplot, python3-scipy")
# Google Benchmark's compare.py reads the sweeps' .gbench.json files.
set(CPACK_DEBIAN_REPORT_PACKAGE_SUGGESTS "pibench-mpi, libbenchmark-tools")
set(CPACK_DEBIAN_REPORT_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/report/postinst
                                              ${CMAKE_BINARY_DIR}/packaging/report/prerm)
set(CPACK_DEBIAN_REPORT_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_REPORT_DESCRIPTION
    "scaling report for pibench and pibench-mpi: sweeps, tables and plots
pibench-scaling-report runs pibench over thread counts, or pibench-mpi over
rank counts or over the ranks x threads layouts of a host, and reports how
the run time scales: a table, CSV, JSON and a plot drawn with gnuplot. It
measures the machine's capacity beside each team, so that what the OpenMP
runtime itself costs shows apart from what the machine cannot give.")

include(CPack)
