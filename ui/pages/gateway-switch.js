// Placeholder for gateway-switch.js until its page is written.
