// Placeholder for native-control-auth.js until its page is written.
