/* The shared library's code comes from the C-interface libraries linked in
   whole; a SHARED target still needs one source of its own. */
