# Install-time part of "cmake --install": places the sample configuration,
# the systemd unit with its sysusers.d file (the account zeld) and tmpfiles.d
# file (the served /srv/zeld), and the manual page, and writes the installed
# paths into the unit and the page. It runs at install time so that a prefix given with
# "cmake --install build --prefix /usr" counts, not only the one the build
# was configured with. The build passes ZELD_SOURCE_DIR, ZELD_GEN_DIR,
# ZELD_VERSION and the GNU directory names (relative or absolute) in
# ZELD_SBINDIR, ZELD_SYSCONFDIR, ZELD_MANDIR and ZELD_UNITDIR.

# a directory under the install prefix unless it is given absolute
function(zeld_install_dir out dir)
  if(NOT IS_ABSOLUTE "${dir}")
    set(dir "${CMAKE_INSTALL_PREFIX}/${dir}")
  endif()
  cmake_path(SET dir NORMALIZE "${dir}")
  string(REGEX REPLACE "(.)/+$" "\\1" dir "${dir}")
  set(${out} "${dir}" PARENT_SCOPE)
endfunction()

zeld_install_dir(zeld_sbindir "${ZELD_SBINDIR}")
zeld_install_dir(zeld_mandir "${ZELD_MANDIR}")
zeld_install_dir(zeld_unitdir "${ZELD_UNITDIR}")
# The system configuration lives in /etc for the prefixes / and /usr and in
# /etc/opt/<name> for /opt/<name>, as the GNU directory conventions say;
# under any other prefix it is <prefix>/etc.
if(IS_ABSOLUTE "${ZELD_SYSCONFDIR}")
  zeld_install_dir(zeld_sysconfdir "${ZELD_SYSCONFDIR}")
elseif(CMAKE_INSTALL_PREFIX MATCHES "^/+(usr/*)?$")
  set(zeld_sysconfdir "/etc")
elseif(CMAKE_INSTALL_PREFIX MATCHES "^/+opt/")
  zeld_install_dir(zeld_sysconfdir "/etc/${CMAKE_INSTALL_PREFIX}")
else()
  zeld_install_dir(zeld_sysconfdir "${ZELD_SYSCONFDIR}")
endif()

# the values the unit and the page name
set(ZELD_SBIN "${zeld_sbindir}/zeld")
set(ZELD_CONF_DIR "${zeld_sysconfdir}/zeld")
set(ZELD_CONF_FILE "${ZELD_CONF_DIR}/zeld.ini")
set(ZELD_UNIT_FILE "${zeld_unitdir}/zeld.service")
# sysusers.d and tmpfiles.d sit beside systemd/ (lib/systemd/system ->
# lib/sysusers.d, lib/tmpfiles.d)
cmake_path(GET zeld_unitdir PARENT_PATH zeld_systemd_dir)
cmake_path(GET zeld_systemd_dir PARENT_PATH zeld_libdir)
set(ZELD_LIB_DIR "${zeld_libdir}")
set(ZELD_SYSCONF_DIR "${zeld_sysconfdir}")

configure_file("${ZELD_SOURCE_DIR}/etc/zeld.service.in" "${ZELD_GEN_DIR}/zeld.service" @ONLY)
configure_file("${ZELD_SOURCE_DIR}/docs/zeld.8.in" "${ZELD_GEN_DIR}/zeld.8" @ONLY)

file(INSTALL DESTINATION "${ZELD_CONF_DIR}" TYPE FILE FILES "${ZELD_SOURCE_DIR}/etc/zeld.ini.sample")
file(INSTALL DESTINATION "${zeld_unitdir}" TYPE FILE FILES "${ZELD_GEN_DIR}/zeld.service")
file(INSTALL DESTINATION "${zeld_mandir}/man8" TYPE FILE FILES "${ZELD_GEN_DIR}/zeld.8")
file(INSTALL DESTINATION "${zeld_libdir}/sysusers.d" TYPE FILE FILES "${ZELD_SOURCE_DIR}/etc/zeld.sysusers.conf"
     RENAME zeld.conf)
file(INSTALL DESTINATION "${zeld_libdir}/tmpfiles.d" TYPE FILE FILES "${ZELD_SOURCE_DIR}/etc/zeld.tmpfiles.conf"
     RENAME zeld.conf)
# the administrator's tools read their own directories under the system
# configuration: log rotation (SIGHUP reopens the files) and the fail2ban
# filter of the login file with a jail that is off until enabled
file(INSTALL DESTINATION "${zeld_sysconfdir}/logrotate.d" TYPE FILE FILES "${ZELD_SOURCE_DIR}/etc/logrotate.d/zeld")
file(INSTALL DESTINATION "${zeld_sysconfdir}/fail2ban/filter.d" TYPE FILE
     FILES "${ZELD_SOURCE_DIR}/etc/fail2ban/filter.d/zeld.conf")
file(INSTALL DESTINATION "${zeld_sysconfdir}/fail2ban/jail.d" TYPE FILE
     FILES "${ZELD_SOURCE_DIR}/etc/fail2ban/jail.d/zeld.conf")
