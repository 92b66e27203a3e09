// The error page: "返回" goes back a page.
document.getElementById('bo-back').addEventListener('click', () => window.history.back());
