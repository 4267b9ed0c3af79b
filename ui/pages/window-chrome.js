// Placeholder for window-chrome.js until its page is written.
