// The page of the shell's own tests: it only says that it ran; the tests drive it from outside.
window.moduleRan = true;
