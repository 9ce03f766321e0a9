// Shows the local status until the real page takes this one's place.
(async () => {
  const label = document.getElementById('statusLabel');
  try {
    const status = await window.quorvelBridge.invoke('cmd_status', {});
    label.textContent = `${status.message} (v${status.app_version})`;
  } catch (error) {
    label.textContent = String(error);
  }
})();
