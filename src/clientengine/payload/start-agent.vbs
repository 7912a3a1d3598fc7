' Placeholder: the tray launcher is filled in with the tray.
