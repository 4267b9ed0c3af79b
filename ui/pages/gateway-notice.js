// Placeholder for gateway-notice.js until its page is written.
