// Placeholder for gateways.js until its page is written.
