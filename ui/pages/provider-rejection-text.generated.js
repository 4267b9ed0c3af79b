// Placeholder for provider-rejection-text.generated.js until its page is written.
