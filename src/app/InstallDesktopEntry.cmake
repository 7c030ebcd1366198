# Install step: the desktop entry with the window program's full installed path
# in Exec, so that launchers find it whatever the prefix and PATH are.
# Expects QV_DESKTOP_ENTRY (the built entry).
set(exe "${CMAKE_INSTALL_PREFIX}/bin/quorvane-gui")
if(exe MATCHES "[\"`$\\\\]")
  # Characters the entry format would need escaped twice over: keep the bare name.
  message(WARNING "desktop entry: prefix has characters Exec cannot hold; launching by name from PATH")
  set(exec "quorvane-gui")
elseif(exe MATCHES " ")
  set(exec "\"${exe}\"")
else()
  set(exec "${exe}")
endif()
file(READ "${QV_DESKTOP_ENTRY}" entry)
string(REPLACE "\nExec=quorvane-gui\n" "\nExec=${exec}\n" entry "${entry}")
get_filename_component(staging "${QV_DESKTOP_ENTRY}" DIRECTORY)
file(WRITE "${staging}/installed/quorvane.desktop" "${entry}")
file(INSTALL "${staging}/installed/quorvane.desktop" DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications")
