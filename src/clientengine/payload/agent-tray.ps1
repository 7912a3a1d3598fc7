# Placeholder: the host tray script is filled in with the tray.
