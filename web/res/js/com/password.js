// The own password change of the header (com/layout.html): the current password, the new one
// twice. The server checks the current one and the length again; its message is shown as given.
(function (document) {
  'use strict';
  const BO = window.BO;
  const modal = document.getElementById('bo-pwd-modal');
  const opener = document.getElementById('bo-pwd-open');
  if (!modal || !opener) return;
  const form = document.getElementById('bo-pwd-form');
  const error = document.getElementById('bo-pwd-error');
  const save = document.getElementById('bo-pwd-save');
  const dialog = window.bootstrap.Modal.getOrCreateInstance(modal);

  function say(text) {
    error.textContent = text || '';
    error.classList.toggle('d-none', !text);
  }

  opener.addEventListener('click', () => {
    form.reset();
    say('');
    dialog.show();
  });
  modal.addEventListener('shown.bs.modal', () => {
    if (!form.contains(document.activeElement) || document.activeElement === form) {
      document.getElementById('bo-pwd-old').focus();
    }
  });

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const v = Object.fromEntries(new FormData(form));
    if (!v.oldpwd) return say('请输入当前密码。');
    // Characters, not UTF-16 units, as the server counts them.
    if ([...v.pwd].length < 8) return say('新密码至少 8 位。');
    if (v.pwd !== v.pwd2) return say('两次输入的新密码不一致。');
    save.disabled = true;
    try {
      // Success is an empty reply; a refusal comes as an error carrying the server's message.
      await BO.post('/front/updatepwd', { oldpwd: v.oldpwd, pwd: v.pwd });
      form.reset();
      dialog.hide();
      BO.notify('密码已修改', 'success');
    } catch (e) {
      say(e.message || '密码修改失败');
    } finally {
      save.disabled = false;
    }
  });
})(document);
