// Placeholder so that an area with no sources yet still makes a library.
