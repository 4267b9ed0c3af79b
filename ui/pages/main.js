// Placeholder for main.js until its page is written.
