// Placeholder for quickchat.js until its page is written.
