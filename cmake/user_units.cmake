# cmake -DSOURCE=<examples/systemd> -DPREFIX=<install prefix> -DBINDIR=<bin dir>
#       -DUNITDIR=<unit dir> -P user_units.cmake
#
# Installs the user service, the timer and the failure report of examples/systemd; the service starts
# the bridge of this install instead of the example's path.
include(${CMAKE_CURRENT_LIST_DIR}/install_paths.cmake)
orlivex_full_path(bindir "${BINDIR}")
orlivex_full_path(unitdir "${UNITDIR}")
orlivex_staged(target "${unitdir}")

file(READ ${SOURCE}/bridge-sync.service unit)
string(REPLACE "/opt/orlivex/bin/bridge" "${bindir}/bridge" unit "${unit}")
file(MAKE_DIRECTORY ${target})
message(STATUS "Installing: ${target}/bridge-sync.service")
file(WRITE ${target}/bridge-sync.service "${unit}")
message(STATUS "Installing: ${target}/bridge-sync.timer")
file(COPY_FILE ${SOURCE}/bridge-sync.timer ${target}/bridge-sync.timer)
message(STATUS "Installing: ${target}/bridge-sync-failed@.service")
file(COPY_FILE ${SOURCE}/bridge-sync-failed@.service ${target}/bridge-sync-failed@.service)
