// The shared plug-in is linked from the whole mx_vore_core archive; a shared library target needs
// at least one source of its own, and this is it.
