// Placeholder so a library target has a source before its modules exist.
