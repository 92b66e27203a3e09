// The login page: the remembered address, the form sent as a POST, the answer shown in place.
(function () {
  'use strict';
  const form = document.getElementById('login-form');
  const email = document.getElementById('login-email');
  const pwd = document.getElementById('login-pwd');
  const remember = document.getElementById('login-remember');
  const submit = document.getElementById('login-submit');
  const spinner = submit.querySelector('.spinner-border');
  const error = document.getElementById('login-error');
  const COOKIE = 'bo_email';
  // The address remembered at the last login (cookie "bo_email", URI-encoded), as the page
  // gives it.
  const rememberedEmail = form.dataset.rememberedEmail;

  function busy(on) {
    submit.disabled = on;
    spinner.hidden = !on;
  }

  function showError(text, field) {
    error.textContent = text;
    error.hidden = false;
    if (field) field.focus();
  }

  function rememberEmail(value) {
    const secure = window.location.protocol === 'https:' ? '; Secure' : '';
    const attrs = '; path=/; SameSite=Strict' + secure + '; max-age=';
    document.cookie = COOKIE + '=' + (value ? encodeURIComponent(value) + attrs + 2592000 : attrs + 0);
  }

  try {
    const saved = decodeURIComponent(rememberedEmail || '');
    if (saved) {
      email.value = saved;
      remember.checked = true;
      pwd.focus();
    }
  } catch (e) {
    rememberEmail('');
  }

  form.addEventListener('submit', async function (event) {
    event.preventDefault();
    error.hidden = true;
    BO.clearFieldErrors(form);
    const address = email.value.trim();
    // A missing field is told under it, as on the other forms.
    if (!address) return BO.fieldError(email, '请输入邮箱');
    if (!pwd.value) return BO.fieldError(pwd, '请输入密码');
    busy(true);
    try {
      const reply = await BO.post('/', { email: address, pwd: pwd.value });
      if (reply && reply.checked === true) {
        rememberEmail(remember.checked ? address : '');
        window.location.replace('/front/index');
        return;  // stays busy until the start page replaces this one
      }
      pwd.value = '';
      showError('邮箱或密码错误，请重新输入。', pwd);
    } catch (e) {
      showError('登录失败：' + e.message + '。', null);
    }
    busy(false);
  });
})();
