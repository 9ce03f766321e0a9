// The page's second script, which the real page loads before app.js: served, and run first.
window.firstScript = 'ran';
