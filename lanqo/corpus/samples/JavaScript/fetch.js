const API = 'https://example.com/api';

async function loadUsers() {
  const response = await fetch(`${API}/users`);
  if (!response.ok) {
    throw new Error(`request failed: ${response.status}`);
  }
  const users = await response.json();
  return users.filter(u => u.active).map(u => ({ id: u.id, name: u.name }));
}

document.addEventListener('DOMContentLoaded', () => {
  loadUsers().then(users => {
    const list = document.querySelector('#users');
    users.forEach(u => {
      const li = document.createElement('li');
      li.textContent = u.name;
      list.appendChild(li);
    });
  }).catch(err => console.error(err));
});
